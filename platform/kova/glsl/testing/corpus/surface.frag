#version 120
// Calls every function of the renderer's GLSL surface once, and reads its variables.
uniform sampler1D s1;
uniform sampler2D s2;
uniform sampler3D s3;
uniform samplerCube sCube;
uniform sampler1DShadow s1Shadow;
uniform sampler2DShadow s2Shadow;
uniform sampler2DRect sRect;
uniform sampler2DRectShadow sRectShadow;

void main() {
    kv_LightResult light;
    kv_IntersectionData hit;
    vec3 n = kv_Normal + kv_GeomNormal + kv_TexTangent + kv_TexBinormal + kv_Velocity;
    vec3 p = kv_Position + kv_Origin + kv_Direction + kv_TextureDu[1] + kv_TextureDv[2] +
             kv_VertexData[0];
    vec4 c = kv_trace(3, n) + kv_trace_ext(12, n, 1.5) +
             kv_trace_new(13, 22, vec4(1.0), 1.44, vec3(0.0), n);
    kv_evalLight(0, p, n, light);
    c.rgb += kv_irradiance(n, 1.0) + light.color * light.cosine + light.direction;
    c += kv_randomSample(kv_NumSuperSamples, kv_SuperSampleIndex);
    c.a += kv_occlusion(n, 1.0, 0.5, 2.0, 4);
    if (kv_intersect(kv_Direction, hit) != 0)
        c.rgb += hit.position + hit.normal * hit.t + vec3(hit.uv, 0.0);
    c += kv_CameraToWorld * kv_WorldToCamera * kv_CameraToObject * kv_ObjectToCamera[0];
    c.x += float(kv_NumLights + kv_TotalRayDepth + kv_DiffuseRayDepth + kv_RayFlags);
    c.y += kv_FoV * kv_MetersScale + kv_FrameData.times[1] + float(kv_FrameData.region.z);
    c.x += textureSize1(s1) + textureSize1(s2) + textureSize1(s3) + textureSize1(sCube) +
           textureSize1(s1Shadow) + textureSize1(s2Shadow) + textureSize1(sRect) +
           textureSize1(sRectShadow);
    c.xy += textureSize2(s1) + textureSize2(s2) + textureSize2(s3) + textureSize2(sCube) +
            textureSize2(s1Shadow) + textureSize2(s2Shadow) + textureSize2(sRect) +
            textureSize2(sRectShadow);
    brdf_kv_diffuse(c.rgb, n, 0.5, vec3(0.0));
    brdf_kv_blinn(c.rgb, n, 0.1, 0.2, 1, 0.0, 2, vec3(1.0), 0.5, 0.25, vec3(1.0, 0.0, 0.0));
    brdf_kv_phong(c.rgb, n, 0.1, 0.2, 1, 0.0, 2, vec3(1.0), 0.5);
    brdf_kv_ward(c.rgb, n, 0.1, 0.2, 1, 0.0, 2, vec3(1.0), 0.5, 0.25, vec3(1.0, 0.0, 0.0));
    brdf_kv_cooktorrance(c.rgb, n, 0.1, 0.2, 1, 0.0, 2, vec3(1.0), 0.5, 0.25, vec3(0.0));
    brdf_kv_ggx(c.rgb, n, 0.1, 0.2, 1, 0.0, 2, vec3(1.0), 0.5, 0.25, vec3(0.0));
    brdf_kv_mirror(c.rgb, n, vec3(1.0));
    brdf_kv_glass(c.rgb, n, 1.5, 0.0, 1, vec3(1.0));
    brdf_kv_light(c.rgb, vec3(0.0), 1, 0);
    brdf_kv_sss(1.0, 0.5, c.rgb, vec3(1.0));
    brdf_kv_hair(c.rgb, n, vec3(1.0), vec3(1.0), vec3(1.0), 0.2, 0.3, vec3(1.0), 0.4, 0.5,
                 vec3(-1.0, 0.5, 0.5), 1, 1, 0, 0, 1.0, vec3(0.0));
}
